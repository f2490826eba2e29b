// A stand-in for the desktop app's native bridge with a signed-in sample account, so the
// screenshot script can show every screen without the backend. Loaded in place of the
// bootstrap script; never part of the built page.
(() => {
  const catalog = [
    ['workbuddy', 'WorkBuddy', '写文档、做表格、整理资料', false],
    ['dsh', 'DeepSeek Harness', '处理文件，完成复杂任务', false],
    ['qwen', 'Qwen Code', '千问编程助手，读项目、改代码', true],
    ['kimi', 'Kimi Code', '一起写代码，处理项目里的工作', false],
    ['codebuddy', 'CodeBuddy Code', '腾讯的终端编程助手', true],
    ['minimax', 'MiniMax Code', '在终端中编程与协作', true],
    ['mimocode', 'MiMo Code', '小米的终端编程助手', true],
    ['deveco', 'DevEco Code', '面向鸿蒙应用的编程工具', true],
    ['codex', 'Codex', 'OpenAI 的终端编程助手', true],
    ['claude', 'Claude Code', 'Anthropic 的终端编程助手', true],
    ['opencode', 'OpenCode', '开源的终端编程工具', true],
    ['pi', 'Pi', '轻量、可扩展的编程助手', true],
    ['crush', 'Crush', '在终端中完成编程工作', true],
    ['goose', 'Goose', '编程与日常任务自动化', true],
    ['droid', 'Droid', 'Factory 的编程助手', true],
    ['openclaw', 'OpenClaw', '连接个人助手与自动化工作', true],
    ['hermes', 'Hermes Agent', '可持续工作的个人助手', true],
  ];
  const installed = new Set(['workbuddy', 'dsh', 'claude', 'codex', 'crush', 'goose']);
  const connected = new Set(['dsh', 'claude']);
  const params = new URLSearchParams(location.search);
  const tools = catalog.map(([id, name, subtitle, more]) => {
    const tool = { id, name, subtitle, installed: installed.has(id), connected: connected.has(id), busy: false, more, note: null };
    if (id === 'dsh' || id === 'codex') {
      tool.launchMode = id === 'dsh' ? 'desktop' : 'cli';
      tool.choices = [
        { mode: 'desktop', installed: id === 'dsh' },
        { mode: 'cli', installed: true },
      ];
    }
    return tool;
  });
  tools[1].note = { type: 'success', text: '已打开，开始一个新任务吧。' };
  tools[3].note = { type: 'error', text: '没有找到 Kimi Code，请先安装。' };
  const state = {
    user: { name: '林沐', phone: '13812345678' },
    balance: 1234.5,
    connection: params.get('connection') || 'connected',
    error: '',
    maintenance: false,
    platform: params.get('platform') || 'linux',
    version: '0.1.17',
    update: { phase: params.get('phase') || 'current' },
    tools,
  };
  const rows = [];
  const models = ['deepseek-v4.1-flash-1017', 'qwen3-coder-plus', 'kimi-k2-turbo', 'glm-4.6', 'minimax-m2'];
  for (let h = 8; h < 22; h++) {
    rows.push({ bucket: h, tool: 'claude', model: models[h % 3], tokens: 8000 + ((h * 7919) % 40000), calls: 3 + (h % 4), missing: 0 });
    if (h % 2 === 0) rows.push({ bucket: h, tool: 'dsh', model: models[3 + (h % 2)], tokens: 3000 + ((h * 104729) % 20000), calls: 2, missing: h === 10 ? 1 : 0 });
    if (h % 3 === 0) rows.push({ bucket: h, tool: 'codex', model: models[1], tokens: 2000 + h * 300, calls: 1, missing: 0 });
  }
  rows.push({ bucket: 15, tool: 'goose', model: models[4], tokens: 900, calls: 1, missing: 0 });
  rows.push({ bucket: 16, tool: 'crush', model: models[0], tokens: 0, calls: 2, missing: 2 });
  const expires = new Date(Date.now() + 10 * 60 * 1000).toISOString();
  const qr = (() => {
    let cells = '';
    for (let y = 0; y < 25; y++) for (let x = 0; x < 25; x++) if ((x * 7 + y * 13 + x * y) % 5 < 2) cells += `M${x} ${y}h1v1h-1z`;
    const finder = (x, y) => `M${x} ${y}h7v7h-7zM${x + 1} ${y + 1}v5h5v-5zM${x + 2} ${y + 2}h3v3h-3z`;
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="-2 -2 29 29"><rect x="-2" y="-2" width="29" height="29" fill="#fff"/><path fill-rule="evenodd" d="${finder(0, 0)}${finder(18, 0)}${finder(0, 18)}"/><path d="${cells}"/></svg>`;
    return `data:image/svg+xml;base64,${btoa(svg)}`;
  })();
  const order = { id: '0123456789abcdef0123456789abcdef', status: params.get('order') || 'pending', expiresAt: expires, amountFen: 5000, nativeTradeNo: '4200001234202612160000123456', paymentMethod: 'native' };
  const ok = (value) => Promise.resolve(JSON.parse(JSON.stringify(value)));
  const usage = (range) => {
    const bins = range === 'day' ? 24 : range === 'month' ? 31 : 12;
    const label = range === 'day' ? '2026-12-16' : range === 'month' ? '2026-12' : '2026';
    return { label, bins, rows: rows.map((r) => ({ ...r, bucket: r.bucket % bins })), writeError: false };
  };
  window.vorlane = {
    state: () => ok(state),
    login: () => ok(state),
    loginCode: () => ok(state),
    requestCode: () => ok(null),
    logout: () => ok(state),
    refresh: () => ok(state),
    scan: () => ok(state),
    open: () => ok(state),
    disconnect: () => ok(state),
    external: () => ok(null),
    window: () => ok(null),
    setLaunchMode: () => ok(state),
    localUsage: (range) => ok(usage(range)),
    profileOptions: () =>
      ok({
        autoHint: '默认分组 · deepseek-v4.1-flash-1017',
        groups: [
          { id: 'default', label: '默认分组', models: models.slice(0, 4) },
          { id: 'coding', label: '编程专用', models },
          { id: 'vip', label: '', models: models.slice(2) },
        ],
        group: 'coding',
        model: 'qwen3-coder-plus',
        legacy: false,
      }),
    setProfile: () => ok(state),
    paymentConfig: () => ok({ enabled: true, methods: { native: true }, minimum: 1 }),
    paymentQuote: (amount) => ok({ moneyCny: amount, creditCny: amount * 7.2 }),
    paymentCreate: () => ok(order),
    paymentOrder: () => ok(order),
    paymentQR: () => ok(qr),
    paymentRecent: () => ok([]),
    checkUpdate: () => ok(state),
    restartUpdate: () => ok(state),
    subscribe: () => () => undefined,
  };
})();
