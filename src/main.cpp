/*
 * Hands the command line to runLayergroup, whose return value becomes the exit status.
 */
#include "layergroup.h"

int main(int argc, char** argv) { return runLayergroup(argc, argv); }
