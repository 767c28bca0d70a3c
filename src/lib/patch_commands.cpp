#include "lib/patch_commands.h"

#include "game/patch_run.h"

namespace ombrelune {
namespace {

// The store exists once setup_shell has run, which is before any page can call a command.
Result<PatchStore*> store_of(CommandContext& context) {
    // A borrowed pointer: the App keeps ownership, and handlers use it only for the length of
    // their call.
    PatchStore* store = context.app.store().get();
    if (store == nullptr)
        return fail("armazenamento do jogo indisponível");
    return store;
}

Result<json::Value> patch_start_command(CommandContext& context, const json::Value& args) {
    // Arguments are decoded before the store is fetched, so a badly typed `repair` is reported
    // first. Leaving it out means false.
    TRY_ASSIGN(const std::optional<bool> repair,
               Arguments(context.command, args).optional_boolean("repair"));
    TRY_ASSIGN(PatchStore * store, store_of(context));
    PatchSite site{.origin = context.app.site().origin(),
                   .extra_ca_file = context.app.site().extra_ca_file,
                   .timings = {}};
    App& app = context.app;
    // Progress travels through this sink as events; the command's own answer carries no status,
    // only success or the run's error.
    const PatchEventSink emit = [&app](const PatchStatus& status) {
        app.emit("game-patch", to_json(status));
    };
    TRY(run_patch(*store, site, repair.value_or(false), emit, context.stop));
    return json::Value();
}

Result<json::Value> patch_status_command(CommandContext& context, const json::Value&) {
    TRY_ASSIGN(PatchStore * store, store_of(context));
    // Uses the same conversion as the "game-patch" event, so a polled status and a pushed one have
    // the same shape.
    return to_json(patch_status(*store));
}

Result<json::Value> patch_pause_command(CommandContext& context, const json::Value&) {
    TRY_ASSIGN(PatchStore * store, store_of(context));
    patch_pause(*store);
    return json::Value();
}

Result<json::Value> patch_limit_command(CommandContext& context, const json::Value& args) {
    TRY_ASSIGN(const std::uint64_t mebibytes,
               Arguments(context.command, args).unsigned_integer("mb"));
    TRY_ASSIGN(PatchStore * store, store_of(context));
    // The number goes on as given, zero included; no range is checked here.
    patch_limit(*store, mebibytes);
    return json::Value();
}

Result<json::Value> patch_disk_command(CommandContext& context, const json::Value&) {
    TRY_ASSIGN(PatchStore * store, store_of(context));
    return json::Value(patch_disk(*store));
}

Result<json::Value> patch_clear_command(CommandContext& context, const json::Value&) {
    TRY_ASSIGN(PatchStore * store, store_of(context));
    TRY(patch_clear(*store));
    return json::Value();
}

}  // namespace

void register_patch_commands(CommandTable& table) {
    table.add("patch_start", RunsOn::Background, patch_start_command);
    table.add("patch_status", RunsOn::Main, patch_status_command);
    table.add("patch_pause", RunsOn::Main, patch_pause_command);
    table.add("patch_limit", RunsOn::Main, patch_limit_command);
    table.add("patch_disk", RunsOn::Main, patch_disk_command);
    table.add("patch_clear", RunsOn::Main, patch_clear_command);
}

}  // namespace ombrelune
