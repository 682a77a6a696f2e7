// An asynchronous answer is used only while the request that asked for it is
// still the latest of its kind: each request takes a token, and a newer
// request (or a reset, such as a change of account) makes older tokens stale.
export interface Token {
  readonly generation: number;
}

export class Generation {
  private value = 0;

  next(): Token {
    this.value += 1;
    return {generation: this.value};
  }

  /** Makes every token taken so far stale. */
  reset(): void {
    this.value += 1;
  }

  current(token: Token): boolean {
    return token.generation === this.value;
  }
}
