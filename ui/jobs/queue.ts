// One promise chain: queued jobs run strictly one after another in the order started.
export class JobQueue {
  private tail: Promise<void> = Promise.resolve();

  // Waits for the previous slot; the returned release must be called when the job ends.
  take(): { turn: Promise<void>; release: () => void } {
    let release!: () => void;
    const mine = new Promise<void>((r) => (release = r));
    const turn = this.tail;
    this.tail = this.tail.then(() => mine);
    let released = false;
    return {
      turn,
      release: () => {
        if (released) return;
        released = true;
        release();
      },
    };
  }
}
