// Planted for the layering test: a file in a folder that belongs to no layer.
#include "base/json.h"
