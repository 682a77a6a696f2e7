import type {Clock, TimerId} from "./clock";

// A screen redraws only when what it shows changed: each frame it computes a
// signature of its content and touches the page's elements only when the
// signature differs from the last one drawn.
export interface View {
  signature(): string;
  draw(): void;
}

export class Redraw {
  private last: string | null = null;

  constructor(private readonly view: View) {}

  /** True when it drew. */
  frame(): boolean {
    const signature = this.view.signature();
    if (signature === this.last) return false;
    this.view.draw();
    this.last = signature;
    return true;
  }

  /** The next frame draws whatever the signature. */
  invalidate(): void {
    this.last = null;
  }
}

// Runs every view's frame once per animation frame until stopped.
export function frameLoop(clock: Clock, views: () => Iterable<Redraw>): () => void {
  let id: TimerId | null = null;
  const tick = (): void => {
    id = clock.frame(tick);
    for (const view of views()) view.frame();
  };
  id = clock.frame(tick);
  return () => {
    if (id !== null) clock.cancelFrame(id);
    id = null;
  };
}
