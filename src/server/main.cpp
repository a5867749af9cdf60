#include "context.h"
#include "service.h"

int main(int argc, char* argv[]) {
    // The one context of the process, with the default limits.
    Context context;
    return serve(context, argc, argv, BRAID_VERSION);
}
