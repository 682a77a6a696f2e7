export const GENERIC_ERROR = "Tova Lune 出了點問題,請再試一次";

// A failure as the engine or the shell reported it: the message is ready to
// show; callers decide by `code` or `status`.
export class BridgeError extends Error {
  code?: string;
  status?: number;
  retry_after?: number;

  constructor(message: string, fields?: Record<string, unknown>) {
    super(message || GENERIC_ERROR);
    this.name = "BridgeError";
    if (fields) {
      for (const [key, value] of Object.entries(fields)) {
        if (key !== "message" && key !== "name" && key !== "stack") (this as Record<string, unknown>)[key] = value;
      }
    }
  }
}

export function engineError(error: unknown): BridgeError {
  const fields = typeof error === "object" && error !== null ? (error as Record<string, unknown>) : {};
  const message = typeof fields.message === "string" ? fields.message : "";
  return new BridgeError(message, fields);
}

/** The shell rejects with its error text (a string). */
export function shellError(reason: unknown): BridgeError {
  if (reason instanceof BridgeError) return reason;
  if (typeof reason === "string") return new BridgeError(reason);
  if (reason instanceof Error) return new BridgeError(reason.message);
  return new BridgeError(GENERIC_ERROR);
}
