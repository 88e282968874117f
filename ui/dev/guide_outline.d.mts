export const CHAPTERS: [string, string[]][];
export function guideOutlineProblems(text: string): string[];
export function guidePictures(text: string): string[];
export function checkGuides(root: string): { checks: number; problems: string[] };
