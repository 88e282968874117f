export const COUNTS: number[];
export const REVIEW_FILE: string;
export function pluralPairs(root?: string): [string, string][];
export function reviewText(pairs: [string, string][], catalogues: Record<string, Record<string, string>>): string;
export function catalogues(root?: string): Record<string, Record<string, string>>;
