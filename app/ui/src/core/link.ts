// Addresses outside the page open in the member's own browser or mail
// program: the shell's navigation guard takes every window the page asks for
// and hands https and mailto addresses to the desktop. Nothing else leaves.
export function linkAllowed(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol === "https:") return url.hostname !== "" && url.username === "" && url.password === "";
  if (url.protocol === "mailto:") return url.pathname !== "" && !/[\r\n]/.test(decodeURIComponent(url.pathname));
  return false;
}

export function openLink(address: string, win: Pick<Window, "open"> = window): boolean {
  if (!linkAllowed(address)) return false;
  win.open(address, "_blank", "noopener");
  return true;
}
