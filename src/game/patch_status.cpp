/*
 * Builds the JSON form of a progress record, one member at a time.
 */
#include "game/patch_status.h"

#include <cmath>

namespace ombrelune {

// JSON cannot write NaN or infinity, hence the null speed. A member added to PatchStatus must be
// added here by hand.
json::Value to_json(const PatchStatus& status) {
    json::Value object = json::Value::object();
    object.set("state", status.state)
        .set("done", status.done)
        .set("total", status.total)
        .set("files", status.files)
        .set("files_done", status.files_done)
        .set("speed", std::isfinite(status.speed) ? json::Value(status.speed) : json::Value())
        .set("error", status.error)
        .set("version", status.version)
        .set("repaired", status.repaired);
    return object;
}

}  // namespace ombrelune
