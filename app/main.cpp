/*
 * Program entry: passes the arguments to process_entry and returns its exit code.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return qvcam::app::process_entry(argc, argv); }
