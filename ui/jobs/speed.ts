// The transfer speed limit.
/** A bucket of one second's worth of bytes, shared by every job of the window. */
export class SpeedLimiter {
  private tokens = 0;
  private last = 0;
  private r = 0;

  constructor(
    private readonly now: () => number = () => performance.now(),
    private readonly sleep: (ms: number) => Promise<void> = (ms) => new Promise((res) => setTimeout(res, ms)),
  ) {}

  get rate(): number {
    return this.r;
  }

  setRate(r: number): void {
    this.r = Math.max(0, Number.isFinite(r) ? r : 0);
    this.tokens = this.r;
    this.last = this.now();
  }

  async throttle(bytes: number): Promise<void> {
    if (this.r <= 0 || bytes <= 0) return;
    const t = this.now();
    this.tokens = Math.min(this.r, this.tokens + ((t - this.last) / 1000) * this.r);
    this.last = t;
    this.tokens -= bytes;
    if (this.tokens < 0) {
      await this.sleep((-this.tokens / this.r) * 1000);
      this.last = this.now();
      this.tokens = 0;
    }
  }
}

