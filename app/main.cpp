#include "shell/run.h"

int main() { orv::app::run(); }
