/*
 * Starts the program by handing its command line and the GTK backend chooser to orv::app::run.
 */
#include "platform/gtk/choose.h"
#include "startup/run.h"

int main(int argc, char** argv) { orv::app::run(argc, argv, orv::platform::gtk::choose_backend); }
