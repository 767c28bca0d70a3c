// Planted for the layering test: the serving policy needing base's compiled part.
#include "base/json_extra.h"
