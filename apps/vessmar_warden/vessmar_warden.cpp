// The supervisor program: the common start-up chain, then the supervisor's own entry.
#include "core_entry.h"
#include "main.h"

int main(int argc, char** argv) { return NS_CORE::winMain(argc, argv, &supervisorMain); }
