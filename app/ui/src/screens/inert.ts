// Makes the page behind a full-window screen inert, children added later
// included, and gives back exactly what it changed.
export class InertLock {
  private readonly changed = new Set<HTMLElement>();
  private observer: MutationObserver | null = null;

  constructor(
    private readonly body: HTMLElement,
    /** Elements left usable (the screen itself and any screen over it). */
    private readonly spared: (el: HTMLElement) => boolean,
  ) {}

  get locked(): boolean {
    return this.observer !== null;
  }

  private take(node: Node): void {
    if (!(node instanceof this.body.ownerDocument.defaultView!.HTMLElement)) return;
    const el = node as HTMLElement;
    if (this.spared(el) || el.hasAttribute("inert")) return;
    el.setAttribute("inert", "");
    this.changed.add(el);
  }

  lock(): void {
    if (this.observer !== null) return;
    for (const child of Array.from(this.body.children)) this.take(child);
    const Observer = this.body.ownerDocument.defaultView!.MutationObserver;
    this.observer = new Observer((records) => {
      for (const record of records) for (const node of Array.from(record.addedNodes)) this.take(node);
    });
    this.observer.observe(this.body, {childList: true});
  }

  /** Gives back what it made inert; `keep` leaves them inert (another screen holds them). */
  release(keep = false): void {
    this.observer?.disconnect();
    this.observer = null;
    if (!keep) for (const el of this.changed) el.removeAttribute("inert");
    this.changed.clear();
  }
}
