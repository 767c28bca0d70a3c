// Planted for the layering test: the base layer using an outside library directly.
#include <curl/curl.h>

#include "base/json.h"
