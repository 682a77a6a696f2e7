// The engine's block.set with its checks and words, the service's block list
// behind it (GET /v1/me/blocks, as the local stack answers it), and the
// shell's DAW plug-in installer.
import {EngineRefusal, readArgs} from "./engine_words";
import {trimWhite} from "./look_commands";
import type {FakeHost, FakeService} from "./fake_host";

export const BLOCK_WORDS = {
  noAccount: "沒有帳號",
  full: "封鎖名單最多 200 人,先解除一些",
} as const;

export const MAX_BLOCKED = 200;

/** The shell's refusal when the program carries no plug-in. */
export const DAW_PLUGIN_ABSENT = "這個版本沒有附 DAW 外掛";

/** Whom each account blocks (account ids, in the order blocked) and the names the service knows. */
export class FakeBlocks {
  readonly lists = new Map<string, string[]>();
  /** Display names by account id; an account without one is listed as its id. */
  readonly names = new Map<string, string>();

  of(account: string): string[] {
    return this.lists.get(account) ?? [];
  }

  set(account: string, id: string, blocked: boolean): void {
    const rest = this.of(account).filter((other) => other !== id);
    this.lists.set(account, blocked ? [...rest, id] : rest);
  }
}

export function installBlockRoutes(service: FakeService): void {
  service.on("GET", /^\/v1\/me\/blocks$/, (_request, caller) => {
    const blocks = service.blocks;
    return {accounts: blocks.of(service.accountOf(caller.member)).map((id) => ({account_id: id, display_name: blocks.names.get(id) ?? id}))};
  });
  for (const [method, blocked] of [["PUT", true], ["DELETE", false]] as const) {
    service.on(method, /^\/v1\/me\/blocks\/([^/]+)$/, (request, caller) => {
      service.blocks.set(service.accountOf(caller.member), decodeURIComponent(request.match[1]!), blocked);
      return null;
    });
  }
}

export function installBlockCommands(fake: FakeHost): void {
  fake.engine.on("block.set", (_args, _fake, raw) => {
    const read = readArgs(raw, "BlockChange", {account_id: {type: "string", required: true}, blocked: {type: "boolean", required: true}});
    const id = trimWhite(read.account_id as string);
    const blocked = read.blocked as boolean;
    if (id === "") throw new EngineRefusal("failed", BLOCK_WORDS.noAccount);
    const list = Array.isArray(fake.snapshot.blocked) ? (fake.snapshot.blocked as string[]) : [];
    if (blocked && !list.includes(id) && list.length >= MAX_BLOCKED) throw new EngineRefusal("failed", BLOCK_WORDS.full);
    const rest = list.filter((other) => other !== id);
    fake.setState({blocked: blocked ? [...rest, id] : rest});
    // The engine saves the change to the service behind its reply, and only
    // logs a failure there.
    const save = {method: blocked ? "PUT" : "DELETE", path: `/v1/me/blocks/${encodeURIComponent(id)}`, query: "", body: undefined};
    queueMicrotask(() => {
      try {
        Promise.resolve(fake.service.request(fake, save)).catch(() => undefined);
      } catch {
        // No such route in this test's service: nothing saved, as with a service that refused.
      }
    });
    return {};
  });
  // A program built with the plug-in installs it; `dawInstallError` is the shell's refusal.
  fake.shell.on("app_install_daw_plugin", () => {
    if (fake.dawInstallError !== null) throw fake.dawInstallError;
    return null;
  });
}
