// The prototype's lobby (no engine): a few lines by made-up musicians, one
// minute apart and ending now, so the hall section and the sidebar tab show
// replies and a mention of the user without a service.
import type {LobbyMessage} from "./lobby_messages";

const MINUTE_MS = 60_000;

export function sampleLines(now: number): LobbyMessage[] {
  const at = (i: number): string => new Date(now - (5 - i) * MINUTE_MS).toISOString();
  const lines: Array<Omit<LobbyMessage, "seq" | "said_at" | "nonce">> = [
    {account_id: "fake-amin", name: "阿明", text: "今晚有人要 jam 藍調嗎?"},
    {account_id: "fake-fen", name: "小芬", text: "我可以!剛換了新的鼓棒"},
    {
      account_id: "fake-jie",
      name: "阿傑",
      text: "算我一個,貝斯已經調好音了",
      reply_to: {seq: 2, account_id: "fake-fen", name: "小芬", text: "我可以!剛換了新的鼓棒"},
    },
    {account_id: "fake-amin", name: "阿明", text: "那九點在我的房間見"},
    {account_id: "fake-fen", name: "小芬", text: "好喔,我先暖身一下"},
    {account_id: "fake-jie", name: "阿傑", text: "@你 要不要一起?", mentions: [{account_id: "fake-me", name: "你"}]},
  ];
  return lines.map((line, i) => ({...line, seq: i + 1, nonce: 0, said_at: at(i)}));
}
