/*
 * Connects the page's three YouTube commands to the functions that do the work. Each handler runs
 * the blocking call, then answers once, with a value, null or the error's message; progress
 * travels separately, as page events sent through the context's callback while the call is still
 * running.
 */
#include "app/src/youtube/commands.h"

#include <memory>

#include "app/src/bridge/events.h"
#include "app/src/shell/setup.h"
#include "app/src/youtube/built_in.h"

namespace tova::app {

void emit_youtube_progress(std::string_view stage, std::uint64_t done, std::uint64_t total) {
  emit("youtube", YoutubeProgress{stage, done, total}.json());
}

YoutubeContext shell_youtube_context(const std::filesystem::path& data_dir) {
  YoutubeContext context;
  context.tools_dir = data_dir / "youtube";
  context.tools = built_in_youtube_tools();
  context.progress = [](const YoutubeProgress& p) { emit_youtube_progress(p.stage, p.done, p.total); };
  return context;
}

void add_youtube_commands(CommandTable& table, ShellState& state, const std::filesystem::path& data_dir) {
  // Shared and const: the handlers outlive this function and may run at the same time, so each
  // holds its own reference to one context that none can change.
  auto context = std::make_shared<const YoutubeContext>(shell_youtube_context(data_dir));
  table.add("youtube_status", {CommandKind::async, [context](const CommandArgs&, Respond respond) {
                                 respond(Answer::value(youtube_status(*context).json()));
                               }});
  table.add("youtube_install", {CommandKind::async, [context](const CommandArgs&, Respond respond) {
                                  auto done = youtube_install(*context);
                                  respond(done ? Answer::null() : Answer::error(done.error().message));
                                }});
  table.add("youtube_fetch", {CommandKind::async, [context](const CommandArgs& args, Respond respond) {
                                auto url = args.text("url");
                                // A missing or unusable "url" argument is answered here, before
                                // any fetch starts.
                                if (!url) {
                                  respond(Answer::error(url.error().message));
                                  return;
                                }
                                auto fetched = youtube_fetch(*context, youtube_temp_dir(), *url);
                                respond(fetched ? Answer::value(fetched->json()) : Answer::error(fetched.error().message));
                              }});
  // The same process-wide folder that youtube_fetch is given above, so this step removes what the
  // fetches left.
  state.final_exit.add([] { youtube_temp_dir().remove(); });
}

}  // namespace tova::app
