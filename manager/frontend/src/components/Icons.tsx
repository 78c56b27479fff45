import type { ReactNode, SVGProps } from 'react';

// Line icons drawn in a 24 x 24 box. Further SVG properties (the callers pass
// `fill` and `style`) come after the defaults and override them.

export interface IconProps extends Omit<SVGProps<SVGSVGElement>, 'color'> {
  size?: number;
  color?: string;
  strokeWidth?: number;
  children?: ReactNode;
}

export type GlyphProps = Omit<IconProps, 'children'>;

export function Icon({ children, size = 16, color = 'currentColor', strokeWidth = 2, ...rest }: IconProps) {
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke={color}
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      {...rest}
    >
      {children}
    </svg>
  );
}

export const PlayIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <polygon points="5 3 19 12 5 21 5 3" />
  </Icon>
);

export const StopIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <rect x="6" y="6" width="12" height="12" rx="2" />
  </Icon>
);

export const GearIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <circle cx="12" cy="12" r="3" />
    <path d="M10.43 5.18L10.5 2.52A9.6 9.6 0 0 1 13.5 2.52L13.57 5.18A7 7 0 0 1 15.71 6.06L17.64 4.23A9.6 9.6 0 0 1 19.77 6.36L17.94 8.29A7 7 0 0 1 18.82 10.43L21.48 10.5A9.6 9.6 0 0 1 21.48 13.5L18.82 13.57A7 7 0 0 1 17.94 15.71L19.77 17.64A9.6 9.6 0 0 1 17.64 19.77L15.71 17.94A7 7 0 0 1 13.57 18.82L13.5 21.48A9.6 9.6 0 0 1 10.5 21.48L10.43 18.82A7 7 0 0 1 8.29 17.94L6.36 19.77A9.6 9.6 0 0 1 4.23 17.64L6.06 15.71A7 7 0 0 1 5.18 13.57L2.52 13.5A9.6 9.6 0 0 1 2.52 10.5L5.18 10.43A7 7 0 0 1 6.06 8.29L4.23 6.36A9.6 9.6 0 0 1 6.36 4.23L8.29 6.06A7 7 0 0 1 10.43 5.18Z" />
  </Icon>
);

export const FileTextIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" />
    <polyline points="14 2 14 8 20 8" />
    <line x1="16" y1="13" x2="8" y2="13" />
    <line x1="16" y1="17" x2="8" y2="17" />
    <line x1="10" y1="9" x2="8" y2="9" />
  </Icon>
);

export const PenIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <path d="M16.5 3.5a2.12 2.12 0 0 1 3 3L7 19l-4 1 1-4z" />
    <line x1="12" y1="20" x2="21" y2="20" />
  </Icon>
);

export const FolderIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <path d="M22 19a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5l2 3h9a2 2 0 0 1 2 2z" />
  </Icon>
);

export const CopyIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <rect x="9" y="9" width="13" height="13" rx="2" />
    <path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" />
  </Icon>
);

export const TrashIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <line x1="3" y1="6" x2="21" y2="6" />
    <path d="M19 6v14a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V6" />
    <path d="M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2" />
    <line x1="10" y1="11" x2="10" y2="17" />
    <line x1="14" y1="11" x2="14" y2="17" />
  </Icon>
);

export const ExternalLinkIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <path d="M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6" />
    <polyline points="15 3 21 3 21 9" />
    <line x1="10" y1="14" x2="21" y2="3" />
  </Icon>
);

export const ArrowLeftIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <line x1="19" y1="12" x2="5" y2="12" />
    <polyline points="12 19 5 12 12 5" />
  </Icon>
);

export const PlusIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <line x1="12" y1="5" x2="12" y2="19" />
    <line x1="5" y1="12" x2="19" y2="12" />
  </Icon>
);

export const CheckIcon = (props: GlyphProps) => (
  <Icon {...props}>
    <polyline points="20 6 9 17 4 12" />
  </Icon>
);
