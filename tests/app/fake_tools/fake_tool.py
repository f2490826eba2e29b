#!/usr/bin/env python3
"""A stand-in for the command-line program of one AI coding tool.

Usage: fake_tool.py TOOL_ID [ARGUMENTS...] PROMPT

Like the real program it finds the tool's configuration where the tool looks for it (the tool's own
directories and environment variables), reads it in the tool's format (JSON, JSON with comments,
TOML, YAML), follows the fields the tool uses to choose its provider, address, key and model, and sends
one model request in the API shape that tool speaks: Anthropic Messages, Chat Completions or
Responses, streamed as the tool streams. It prints one JSON line about the exchange:

  {"tool", "shape", "target", "model", "status", "text"}

("target" is the path and query requested, "text" the answer's text, or the error answer's body).
Exit status: 0 for a successful answer with text, 1 for any other answer, 2 when the configuration
does not lead to a usable provider. The key is never printed.

It talks to 127.0.0.1 only: a configuration that points anywhere else is refused before connecting.
"""

import fnmatch
import json
import os
import sys
import tomllib
import urllib.error
import urllib.parse
import urllib.request
import uuid
from pathlib import Path

HOME = Path(os.environ["HOME"])
TIMEOUT_SECONDS = 20


class ConfigError(Exception):
    """The configuration does not lead to a provider this tool could use."""


# --- Finding and reading files ----------------------------------------------------------------------


def env_dir(variable, default):
    """The directory named by a variable the tool honours, otherwise its default."""
    value = os.environ.get(variable, "").strip()
    return Path(os.path.expanduser(value)) if value else default


def xdg_config():
    return env_dir("XDG_CONFIG_HOME", HOME / ".config")


def xdg_data():
    return env_dir("XDG_DATA_HOME", HOME / ".local" / "share")


def strip_comments(text):
    """JSON with // and /* */ comments and trailing commas, as plain JSON."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i : j + 1])
            i = j + 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif c == ",":
            j = i + 1
            while j < n and text[j] in " \t\r\n":
                j += 1
            if j < n and text[j] in "}]":
                i += 1
                continue
            out.append(c)
            i += 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_text(path, required):
    try:
        return path.read_text(encoding="utf-8")
    except FileNotFoundError:
        if required:
            raise ConfigError(f"missing {path}") from None
        return None


def read_json(path, comments=False, required=True):
    text = read_text(path, required)
    if text is None:
        return {}
    try:
        return json.loads(strip_comments(text) if comments else text)
    except json.JSONDecodeError as e:
        raise ConfigError(f"{path} is not valid JSON: {e}") from None


def read_toml(path):
    try:
        return tomllib.loads(read_text(path, True))
    except tomllib.TOMLDecodeError as e:
        raise ConfigError(f"{path} is not valid TOML: {e}") from None


def read_yaml(path, required=True):
    import yaml  # only the YAML tools pay for the import

    text = read_text(path, required)
    if text is None:
        return None
    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as e:
        raise ConfigError(f"{path} is not valid YAML: {e}") from None


def dig(document, *path):
    """The value at a path of keys; None when some part is missing or not a mapping."""
    for key in path:
        if not isinstance(document, dict):
            return None
        document = document.get(key)
    return document


def need(value, what):
    if value is None or value == "" or value == {}:
        raise ConfigError(f"no {what}")
    return value


def deep_merge(into, other):
    for key, value in other.items():
        if isinstance(value, dict) and isinstance(into.get(key), dict):
            deep_merge(into[key], value)
        else:
            into[key] = value
    return into


def env_reference(value, style):
    """A key that may name an environment variable: "$VAR", "${VAR}" or "{env:VAR}"."""
    if style == "dollar" and value.startswith("$"):
        return os.environ.get(value.lstrip("$").strip("{}"), "")
    if style == "opencode" and value.startswith("{env:") and value.endswith("}"):
        return os.environ.get(value[5:-1], "")
    return value


# --- One request ------------------------------------------------------------------------------------


class Call:
    """The request a tool is about to send."""

    def __init__(self, shape, url, model, auth=None, key_header=None, headers=None, **extra):
        self.shape = shape  # "messages", "chat" or "responses"
        self.url = url
        self.model = model
        self.headers = dict(headers or {})
        if auth is not None:
            self.headers["Authorization"] = "Bearer " + need(auth, "API key")
        if key_header is not None:
            self.headers["x-api-key"] = need(key_header, "API key")
        self.extra = extra  # more body members


def with_path(base, path):
    return need(base, "base URL").rstrip("/") + path


# The "api" values of Pi's and OpenClaw's providers.
PI_API_KINDS = {"openai-completions": "chat", "openai-responses": "responses", "anthropic-messages": "messages"}


def standard_call(what, kinds, base, model, key, headers=None):
    """The call for the API kind `what` names, through `kinds` (kind -> "chat", "responses" or
    "messages"), at that shape's usual path below the base URL."""
    shape = kinds.get(what)
    if shape is None:
        raise ConfigError(f"unknown API kind {what}")
    if shape == "messages":
        return Call(shape, with_path(base, "/v1/messages"), model, key_header=key, headers=headers)
    path = "/chat/completions" if shape == "chat" else "/responses"
    return Call(shape, with_path(base, path), model, auth=key, headers=headers)


def body_of(call, prompt):
    if call.shape == "messages":
        body = {
            "model": call.model,
            "max_tokens": 4096,
            "system": [{"type": "text", "text": "You are a coding assistant."}],
            "messages": [{"role": "user", "content": [{"type": "text", "text": prompt}]}],
            "stream": True,
        }
    elif call.shape == "responses":
        body = {
            "model": call.model,
            "instructions": "You are a coding assistant.",
            "input": [{"type": "message", "role": "user", "content": [{"type": "input_text", "text": prompt}]}],
            "tools": [],
            "store": False,
            "stream": True,
        }
    else:
        body = {
            "model": call.model,
            "messages": [
                {"role": "system", "content": "You are a coding assistant."},
                {"role": "user", "content": prompt},
            ],
            "stream": True,
        }
    body.update(call.extra)
    return body


def text_of_event(shape, event):
    if shape == "messages":
        delta = event.get("delta") or {}
        return delta.get("text", "") if event.get("type") == "content_block_delta" else ""
    if shape == "responses":
        return event.get("delta", "") if event.get("type") == "response.output_text.delta" else ""
    choices = event.get("choices") or []
    return "".join((c.get("delta") or {}).get("content") or "" for c in choices)


def text_of_body(shape, answer):
    if shape == "messages":
        return "".join(part.get("text", "") for part in answer.get("content", []))
    if shape == "responses":
        return "".join(
            part.get("text", "")
            for item in answer.get("output", [])
            for part in item.get("content", [])
            if part.get("type") == "output_text"
        )
    return "".join((c.get("message") or {}).get("content") or "" for c in answer.get("choices", []))


def send(call, prompt):
    parts = urllib.parse.urlsplit(call.url)
    if parts.scheme != "http" or parts.hostname != "127.0.0.1":
        raise ConfigError(f"the configured address leads outside this machine ({parts.scheme}://{parts.hostname})")
    headers = {"Content-Type": "application/json", "User-Agent": "fake-tool/1.0", **call.headers}
    request = urllib.request.Request(
        call.url, data=json.dumps(body_of(call, prompt)).encode(), headers=headers, method="POST"
    )
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=TIMEOUT_SECONDS) as answer:
            status = answer.status
            if answer.headers.get("Content-Type", "").startswith("text/event-stream"):
                text = []
                for raw in answer:
                    line = raw.decode("utf-8").rstrip("\r\n")
                    if line.startswith("data:") and line[5:].strip() != "[DONE]":
                        text.append(text_of_event(call.shape, json.loads(line[5:])))
                text = "".join(text)
            else:
                text = text_of_body(call.shape, json.loads(answer.read()))
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read().decode("utf-8", "replace")
    target = parts.path + ("?" + parts.query if parts.query else "")
    return status, target, text


# --- The tools, each reading its own configuration ---------------------------------------------------


def claude():
    directory = env_dir("CLAUDE_CONFIG_DIR", HOME / ".claude")
    settings = read_json(directory / "settings.json")
    env = dict(os.environ)
    # The settings' environment is applied over the process's.
    env.update({k: str(v) for k, v in (settings.get("env") or {}).items()})
    for platform in ("CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"):
        if env.get(platform, "").lower() in ("1", "true", "yes"):
            raise ConfigError(f"{platform} sends the requests to a cloud platform")
    headers = {"anthropic-version": "2023-06-01", "anthropic-beta": "claude-code-20250219"}
    api_key, auth_token = env.get("ANTHROPIC_API_KEY", ""), env.get("ANTHROPIC_AUTH_TOKEN", "")
    if not api_key and not auth_token:
        raise ConfigError("no Anthropic credentials")
    model = env.get("ANTHROPIC_MODEL") or settings.get("model") or "claude-sonnet-4-5"
    base = env.get("ANTHROPIC_BASE_URL") or "https://api.anthropic.com"
    return Call(
        "messages",
        with_path(base, "/v1/messages?beta=true"),
        model,
        auth=auth_token or None,
        key_header=api_key or None,
        headers=headers,
    )


CODEX_BUILT_IN_PROVIDERS = {
    "openai": {"base_url": "https://api.openai.com/v1", "wire_api": "responses", "requires_openai_auth": True},
    "oss": {"base_url": "http://localhost:11434/v1", "wire_api": "chat"},
}


def codex():
    config = read_toml(env_dir("CODEX_HOME", HOME / ".codex") / "config.toml")
    settings = dict(config)
    if config.get("profile"):
        settings.update(need(dig(config, "profiles", config["profile"]), "profile " + config["profile"]))
    providers = dict(config.get("model_providers") or {})
    providers.update(CODEX_BUILT_IN_PROVIDERS)  # user tables cannot replace the built-in ones
    provider_id = settings.get("model_provider", "openai")
    provider = need(providers.get(provider_id), "model provider " + provider_id)
    if provider.get("requires_openai_auth"):
        raise ConfigError(f"provider {provider_id} needs a ChatGPT sign-in")
    token = provider.get("experimental_bearer_token") or os.environ.get(provider.get("env_key", ""), "")
    wire = provider.get("wire_api", "responses")
    url = with_path(provider.get("base_url"), "/responses" if wire == "responses" else "/chat/completions")
    if provider.get("query_params"):
        url += "?" + urllib.parse.urlencode(provider["query_params"])
    headers = {"originator": "codex_exec", "session_id": str(uuid.uuid4()), **(provider.get("http_headers") or {})}
    model = settings.get("model") or "gpt-5-codex"
    return Call("responses" if wire == "responses" else "chat", url, model, auth=token, headers=headers)


def qwen():
    settings = read_json(HOME / ".qwen" / "settings.json", comments=True)
    env = dict(os.environ)
    for name, value in (settings.get("env") or {}).items():
        env.setdefault(name, str(value))
    if dig(settings, "security", "auth", "selectedType") != "openai":
        raise ConfigError("the selected sign-in is not an OpenAI-compatible key")
    name = need(dig(settings, "model", "name"), "model.name")
    providers = dig(settings, "modelProviders", "openai") or []
    entry = next((p for p in providers if isinstance(p, dict) and p.get("id") == name), None)
    if entry is None:
        raise ConfigError(f"no provider entry for {name}")
    key = env.get(entry.get("envKey") or "OPENAI_API_KEY", "")
    return Call(
        "chat",
        with_path(entry.get("baseUrl"), "/chat/completions"),
        name,
        auth=key,
        stream_options={"include_usage": True},
    )


def kimi_directory():
    if os.environ.get("KIMI_CODE_HOME"):
        return env_dir("KIMI_CODE_HOME", HOME / ".kimi-code")
    if (HOME / ".kimi-code").is_dir():
        return HOME / ".kimi-code"
    if os.environ.get("KIMI_SHARE_DIR"):
        return env_dir("KIMI_SHARE_DIR", HOME / ".kimi")
    if (HOME / ".kimi").is_dir():
        return HOME / ".kimi"
    return HOME / ".kimi-code"


def kimi():
    config = read_toml(kimi_directory() / "config.toml")
    name = need(config.get("default_model"), "default_model")
    model = need(dig(config, "models", name), "model table " + name)
    provider = need(dig(config, "providers", model.get("provider")), "provider table")
    base, key = provider.get("base_url"), provider.get("api_key")
    kinds = {
        "kimi": "chat",
        "openai": "chat",
        "openai_legacy": "chat",
        "openai_responses": "responses",
        "anthropic": "messages",
    }
    return standard_call(provider.get("type"), kinds, base, model.get("model"), key)


def codebuddy():
    directory = env_dir("CODEBUDDY_CONFIG_DIR", HOME / ".codebuddy")
    settings = read_json(directory / "settings.json")
    catalogue = read_json(directory / "models.json")
    chosen = need(settings.get("model"), "model")
    available = catalogue.get("availableModels")
    if isinstance(available, list) and chosen not in available:
        raise ConfigError(f"{chosen} is not among availableModels")
    entry = next((m for m in catalogue.get("models", []) if isinstance(m, dict) and m.get("id") == chosen), None)
    if entry is None:
        raise ConfigError(f"no model entry {chosen}")
    return Call("chat", need(entry.get("url"), "model url"), chosen, auth=entry.get("apiKey"))


def minimax():
    config = read_yaml(env_dir("MINIMAX_DATA_DIR", HOME / ".minimax") / "config.yaml") or {}
    reference = need(config.get("defaultModel"), "defaultModel")  # "custom_provider:NAME/MODEL"
    kind, _, rest = reference.partition(":")
    name, _, model = rest.partition("/")
    if kind != "custom_provider":
        raise ConfigError(f"{reference} is not a custom provider's model")
    provider = need(dig(config, "custom_provider", name), "custom provider " + name)
    if provider.get("enabled") is False:
        raise ConfigError(f"custom provider {name} is disabled")
    if model not in (provider.get("models") or {}):
        raise ConfigError(f"custom provider {name} has no model {model}")
    options = provider.get("options") or {}
    key = options.get("apiKey")
    auth = {"auth": key} if options.get("authMode") == "bearer" else {"key_header": key}
    if provider.get("api") == "anthropic-messages":
        return Call(
            "messages",
            with_path(options.get("baseURL"), "/v1/messages"),
            model,
            headers={"anthropic-version": "2023-06-01"},
            **auth,
        )
    if provider.get("api") == "openai-completions":
        return Call("chat", with_path(options.get("baseURL"), "/chat/completions"), model, auth=key)
    raise ConfigError(f"unknown api {provider.get('api')}")


def opencode_family(tool, directories):
    """OpenCode and the tools built on it: "<tool>.json" then "<tool>.jsonc" of each directory, merged."""
    config = {}
    for directory in directories:
        for name in (f"{tool}.json", f"{tool}.jsonc"):
            deep_merge(config, read_json(directory / name, comments=True, required=False))
    provider_id, _, model_id = need(config.get("model"), "model").partition("/")
    provider = need(dig(config, "provider", provider_id), "provider " + provider_id)
    model = dig(provider, "models", model_id)
    if not isinstance(model, dict):
        raise ConfigError(f"provider {provider_id} has no model {model_id}")
    options = provider.get("options") or {}
    key = env_reference(options.get("apiKey", ""), "opencode")
    request_model = model.get("id", model_id)
    if provider.get("npm") == "@ai-sdk/openai-compatible":
        extra = {"stream_options": {"include_usage": True}} if options.get("includeUsage") else {}
        return Call("chat", with_path(options.get("baseURL"), "/chat/completions"), request_model, auth=key, **extra)
    if provider.get("npm") == "@ai-sdk/anthropic":
        return Call("messages", with_path(options.get("baseURL"), "/messages"), request_model, key_header=key)
    raise ConfigError(f"unknown provider package {provider.get('npm')}")


def opencode():
    directories = [xdg_config() / "opencode"]
    if os.environ.get("OPENCODE_CONFIG_DIR"):
        directories.append(env_dir("OPENCODE_CONFIG_DIR", HOME / ".config" / "opencode"))
    return opencode_family("opencode", directories)


def mimocode():
    if os.environ.get("MIMOCODE_HOME"):
        return opencode_family("mimocode", [env_dir("MIMOCODE_HOME", HOME / ".mimocode") / "config"])
    return opencode_family("mimocode", [xdg_config() / "mimocode"])


def deveco():
    if os.environ.get("DEVECO_CONFIG_DIR"):
        return opencode_family("deveco", [env_dir("DEVECO_CONFIG_DIR", HOME / ".config" / "deveco")])
    return opencode_family("deveco", [xdg_config() / "deveco"])


def pi():
    directory = env_dir("PI_CODING_AGENT_DIR", HOME / ".pi" / "agent")
    settings = read_json(directory / "settings.json")
    catalogue = read_json(directory / "models.json")
    provider_id = need(settings.get("defaultProvider"), "defaultProvider")
    model = need(settings.get("defaultModel"), "defaultModel")
    provider = need(dig(catalogue, "providers", provider_id), "provider " + provider_id)
    if model not in [m.get("id") for m in provider.get("models", [])]:
        raise ConfigError(f"provider {provider_id} has no model {model}")
    enabled = settings.get("enabledModels")
    if enabled and not any(fnmatch.fnmatchcase(f"{provider_id}/{model}", p) for p in enabled):
        raise ConfigError(f"{provider_id}/{model} is not among enabledModels")
    key = provider.get("apiKey", "")
    key = os.environ.get(key, key)  # an environment variable's name, or the key itself
    headers = {}
    if dig(provider, "compat", "sendSessionAffinityHeaders"):
        headers["x-session-affinity"] = str(uuid.uuid4())
    return standard_call(provider.get("api"), PI_API_KINDS, provider.get("baseUrl"), model, key, headers)


def crush():
    config = read_json(xdg_config() / "crush" / "crush.json", required=False)
    deep_merge(config, read_json(xdg_data() / "crush" / "crush.json", required=False))
    large = need(dig(config, "models", "large"), "models.large")
    provider = need(dig(config, "providers", large.get("provider")), "provider " + str(large.get("provider")))
    model = large.get("model")
    if model not in [m.get("id") for m in provider.get("models", [])]:
        raise ConfigError(f"provider {large.get('provider')} has no model {model}")
    key = env_reference(provider.get("api_key", ""), "dollar")
    if provider.get("type") in ("openai", "openai-compat"):
        extra = {"stream_options": {"include_usage": True}}
        return Call("chat", with_path(provider.get("base_url"), "/chat/completions"), model, auth=key, **extra)
    if provider.get("type") == "anthropic":
        return Call("messages", with_path(provider.get("base_url"), "/v1/messages"), model, key_header=key)
    raise ConfigError(f"unknown provider type {provider.get('type')}")


def goose():
    directory = xdg_config() / "goose"
    config = read_yaml(directory / "config.yaml") or {}
    name = need(os.environ.get("GOOSE_PROVIDER") or config.get("GOOSE_PROVIDER"), "GOOSE_PROVIDER")
    model = need(os.environ.get("GOOSE_MODEL") or config.get("GOOSE_MODEL"), "GOOSE_MODEL")
    provider = None
    for path in sorted((directory / "custom_providers").glob("*.json")):
        candidate = read_json(path)
        if candidate.get("name") == name:
            provider = candidate
    if provider is None:
        raise ConfigError(f"no custom provider {name}")
    if not provider.get("dynamic_models") and model not in [m.get("name") for m in provider.get("models", [])]:
        raise ConfigError(f"custom provider {name} has no model {model}")
    if provider.get("engine") != "openai":
        raise ConfigError(f"unknown engine {provider.get('engine')}")
    # The base URL's path is the endpoint, except that none or a bare "v1" means Chat Completions.
    base = urllib.parse.urlsplit(need(provider.get("base_url"), "base_url"))
    path = base.path.strip("/")
    if path in ("", "v1"):
        path = "v1/chat/completions"
    headers = dict(provider.get("headers") or {})
    auth = None
    if provider.get("requires_auth", True) and provider.get("api_key_env"):
        auth = os.environ.get(provider["api_key_env"], "")
    if auth is None and "Authorization" not in headers:
        raise ConfigError(f"custom provider {name} has no credentials")
    url = f"{base.scheme}://{base.netloc}/{path}"
    return Call("chat", url, model, auth=auth, headers=headers)


def droid():
    home = env_dir("FACTORY_HOME_OVERRIDE", HOME)
    settings = read_json(home / ".factory" / "settings.json", comments=True)
    reference = need(dig(settings, "sessionDefaultSettings", "model"), "sessionDefaultSettings.model")
    entry = next((m for m in settings.get("customModels", []) if isinstance(m, dict) and m.get("id") == reference), None)
    if entry is None:
        raise ConfigError(f"no custom model {reference}")
    base, key, model = entry.get("baseUrl"), entry.get("apiKey"), entry.get("model")
    kinds = {"anthropic": "messages", "openai": "responses", "generic-chat-completion-api": "chat"}
    return standard_call(entry.get("provider"), kinds, base, model, key)


def openclaw():
    if os.environ.get("OPENCLAW_CONFIG_PATH", "").startswith("/"):
        path = Path(os.environ["OPENCLAW_CONFIG_PATH"])
    else:
        path = env_dir("OPENCLAW_STATE_DIR", HOME / ".openclaw") / "openclaw.json"
    config = read_json(path, comments=True)
    chosen = dig(config, "agents", "defaults", "model")
    reference = need(chosen if isinstance(chosen, str) else dig(chosen, "primary"), "agents.defaults.model")
    provider_id, _, model = reference.partition("/")
    provider = need(dig(config, "models", "providers", provider_id), "provider " + provider_id)
    if model not in [m.get("id") for m in provider.get("models", [])]:
        raise ConfigError(f"provider {provider_id} has no model {model}")
    key = env_reference(provider.get("apiKey", ""), "dollar")
    return standard_call(provider.get("api"), PI_API_KINDS, provider.get("baseUrl"), model, key)


def hermes():
    config = read_yaml(env_dir("HERMES_HOME", HOME / ".hermes") / "config.yaml") or {}
    provider_id = need(dig(config, "model", "provider"), "model.provider")
    model = need(dig(config, "model", "default"), "model.default")
    provider = need(dig(config, "providers", provider_id), "provider " + provider_id)
    if provider.get("models") and model not in provider["models"]:
        raise ConfigError(f"provider {provider_id} has no model {model}")
    kinds = {"chat_completions": "chat", "codex_responses": "responses", "anthropic_messages": "messages"}
    return standard_call(provider.get("api_mode"), kinds, provider.get("base_url"), model, provider.get("api_key"))


def dsh():
    """The user settings, with the desktop profile's patch items laid over them; keys by reference."""
    root = HOME / ".dsh"
    settings = read_yaml(root / "settings.yaml", required=False) or {}
    providers = dict(dig(settings, "llm-pi-ai", "providers") or {})
    defaults = dict(settings.get("agent-default-model") or {})
    for item in read_yaml(root / "profiles" / "desktop" / "cordis.patch.yml", required=False) or []:
        if not isinstance(item, dict):
            continue
        if item.get("id") == "llm-pi-ai":
            providers.update(dig(item, "config", "providers") or {})
        elif item.get("id") == "agent-default-model":
            defaults.update(item.get("config") or {})
    provider_id, model = defaults.get("provider"), need(defaults.get("model"), "default model")
    provider = need(providers.get(provider_id), f"provider {provider_id}")
    if model not in [m.get("id") for m in provider.get("models", [])]:
        raise ConfigError(f"provider {provider_id} has no model {model}")
    variable = provider.get("apiKeyEnv", "")
    credentials = read_yaml(root / ".credentials.yaml", required=False) or {}
    key = os.environ.get(variable) or dig(credentials, "refs", variable)
    if provider.get("api") != "openai-completions":
        raise ConfigError(f"unknown api {provider.get('api')}")
    return Call("chat", with_path(provider.get("baseURL"), "/chat/completions"), model, auth=key)


TOOLS = {
    "claude": claude,
    "codex": codex,
    "qwen": qwen,
    "kimi": kimi,
    "codebuddy": codebuddy,
    "minimax": minimax,
    "mimocode": mimocode,
    "deveco": deveco,
    "opencode": opencode,
    "pi": pi,
    "crush": crush,
    "goose": goose,
    "droid": droid,
    "openclaw": openclaw,
    "hermes": hermes,
    "dsh": dsh,
}


def main():
    sys.stdout.reconfigure(encoding="utf-8")
    if len(sys.argv) < 2 or sys.argv[1] not in TOOLS:
        print(f"usage: {sys.argv[0]} {{{','.join(TOOLS)}}} [PROMPT]", file=sys.stderr)
        return 2
    tool = sys.argv[1]
    prompt = sys.argv[-1] if len(sys.argv) > 2 else "Say hello."
    try:
        call = TOOLS[tool]()
        status, target, text = send(call, prompt)
    except ConfigError as e:
        print(f"{tool}: {e}", file=sys.stderr)
        return 2
    print(
        json.dumps(
            {"tool": tool, "shape": call.shape, "target": target, "model": call.model, "status": status, "text": text},
            ensure_ascii=False,
        )
    )
    return 0 if status == 200 and text else 1


if __name__ == "__main__":
    sys.exit(main())
