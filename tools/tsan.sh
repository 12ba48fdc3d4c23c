#!/bin/sh
# Runs the suites whose code starts threads (the store's readers and writers, the
# import's batch writer, the server's connection threads in its child processes, the
# socket and settings helpers) in a ThreadSanitizer build. Any report fails the run:
# the process that finds one ends with exit code 66, and every report is also kept in
# <build>/tsan-reports and shown here, so a server child's report counts even where
# no test looks at the child's exit status.
set -e
build=$(cd "${1:-build/tsan}" && pwd)
jobs=${2:-8}
root=$(pwd)
suites='^(store_test|store_restart_test|interchange_test|interchange_fuzz_cases|exec_test|exec_restart_test|exec_e2e_test|server_test|server_e2e_test|runtime_test)$'
reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Children started by the tests inherit these settings.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tools/tsan.supp log_path=$reports/report"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" -R "$suites") || status=1
for report in "$reports"/report.*; do
  [ -e "$report" ] || continue
  echo "---- $report"
  cat "$report"
  status=1
done
exit $status
