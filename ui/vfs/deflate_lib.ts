// fflate builds its code tables when its module is evaluated (17 ms in the web view's script
// engine alone, bench/jsc_eval_cost.py; about 5 ms of the page's start in the web view) before
// anything is packed or unpacked: the page loads it with the first such work instead.

export type Fflate = typeof import('fflate');

let loading: Promise<Fflate> | null = null;

/** fflate, loaded once; a failed load is tried again at the next call. */
export function fflate(): Promise<Fflate> {
  loading ??= import('fflate').catch((e: unknown) => {
    loading = null;
    throw e;
  });
  return loading;
}
