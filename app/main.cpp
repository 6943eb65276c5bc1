// Program entry: hands the process over to the launcher's run routine, which never returns.
#include "shell/startup.h"

int main() { orvane::shell::run(orvane::shell::default_run_seams()); }
