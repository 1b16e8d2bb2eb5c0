// The program as the end-to-end tests run it: the shipped one plus two commands that make
// the host emit events and feed a channel from worker threads.
#include <cstdint>
#include <string>

#include "commands/table.hpp"
#include "host/framework.hpp"
#include "lib.hpp"
#include "runtime/task.hpp"

using namespace quorvel;

namespace {

// {event, count, text?}: emits `count` events {seq: i, text?} from a worker, then answers null.
void emit_events(AppHandle app, const Json& args, std::function<void(commands::Answer)> respond) {
    std::string event = args.value("event", "e2e-event");
    int count = args.value("count", 1);
    Json text = args.value("text", Json());
    rt::spawn_detached("e2e: emit events", [app, event, count, text, respond]() -> rt::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            Json payload = Json::object();
            payload["seq"] = i;
            if (!text.is_null()) payload["text"] = text;
            (void)app->emit(event, payload);
        }
        respond(commands::Answer::null());
        co_return;
    });
}

// {channel, count, size, raw_id?}: sends `count` messages {n, pad} on the channel from a
// worker and answers how many the host accepted.
void feed_channel(AppHandle app, const Json& args, std::function<void(commands::Answer)> respond) {
    std::uint64_t id = args.value("raw_id", std::uint64_t{0});
    if (auto ref = commands::parse_channel_ref(args.value("channel", Json()))) id = *ref;
    int count = args.value("count", 1);
    std::size_t size = args.value("size", std::size_t{1});
    rt::spawn_detached("e2e: feed channel", [app, id, count, size, respond]() -> rt::awaitable<void> {
        Channel channel(app, "main", id);
        int accepted = 0;
        for (int i = 0; i < count; ++i) {
            Json message = Json::object();
            message["n"] = i;
            message["pad"] = std::string(size, 'x');
            if (channel.send(dump_compact(message))) ++accepted;
        }
        respond(commands::Answer::resolve(Json(accepted)));
        co_return;
    });
}

}  // namespace

int main(int argc, char** argv) {
    host::register_builtin("e2e:emit", emit_events);
    host::register_builtin("e2e:channel", feed_channel);
    run(argc, argv);
}
