/* The bodies of tracefs_glue.h's functions, compiled as C where libtracefs's
 * header does not compile as C++. */
#include "record/tracefs_glue.h"
