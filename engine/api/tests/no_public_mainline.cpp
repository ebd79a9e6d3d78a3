// Every engine test program starts its clients with an empty Mainline table.
#include "client/testing/no_public_mainline.h"
