// Planted for the layering test: the shell reaching into a port.
#include "lib/bridge.h"
#include "platform/gtk/gtk_platform.h"
