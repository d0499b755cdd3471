/*
 * Passes the arguments to chromavMain, whose status becomes the exit code.
 */
#include "driver/pipeline.h"

int main(int argc, char** argv) { return chromavMain(argc, argv); }
