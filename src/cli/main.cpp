// The zeq executable: the console tool over the engine library.
#include "cli/console.h"

int main(int argc, char** argv) { return zeq::console_main(argc, argv); }
