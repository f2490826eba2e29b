import { BrandMark } from './Logo';

export function Loading({ failed }: { failed: boolean }) {
  return (
    <div className="loading">
      <BrandMark size={42} label="沃岚" />
      {failed ? (
        <>
          <p role="alert">暂时无法启动，请重新打开沃岚。</p>
          <button type="button" className="button secondary" onClick={() => window.location.reload()}>
            重新打开
          </button>
        </>
      ) : (
        <p>正在准备…</p>
      )}
    </div>
  );
}
