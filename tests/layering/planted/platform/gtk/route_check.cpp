// Planted for the layering test: a port reaching up into the serving policy.
#include "platform/platform.h"
#include "routes/local_routes.h"
