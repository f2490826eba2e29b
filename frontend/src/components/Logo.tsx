import { logoUrl } from '../lib/tools';

export function ToolLogo({ id, size }: { id: string; size: number }) {
  return <img className="tool-logo" src={logoUrl(id)} width={size} height={size} alt="" draggable={false} />;
}

export function BrandMark({ size, label = '' }: { size: number; label?: string }) {
  return <img className="brand-mark" src="./assets/brand.svg" width={size} height={size} alt={label} draggable={false} />;
}
