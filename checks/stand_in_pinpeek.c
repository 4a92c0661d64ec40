/* SPDX-License-Identifier: MIT */
/* Stands in for pinpeek.exe when the documents' batch examples run under
   Wine: it ends with the status the example's branches are judged on. The
   statuses, one per call, are the space-separated numbers in
   STAND_IN_STATUSES (the last one for every later call); each call adds its
   command line to calls.txt in the working directory, which counts them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  int calls = 0;
  FILE *log = fopen("calls.txt", "r");
  if (log) {
    int c;
    while ((c = fgetc(log)) != EOF)
      calls += c == '\n';
    fclose(log);
  }
  log = fopen("calls.txt", "a");
  if (!log)
    return 99;
  for (int i = 1; i < argc; i++)
    fprintf(log, i > 1 ? " %s" : "%s", argv[i]);
  fputc('\n', log);
  fclose(log);

  const char *statuses = getenv("STAND_IN_STATUSES");
  if (!statuses)
    return 98;
  char *end;
  long status = strtol(statuses, &end, 10);
  for (int call = 0; call < calls && *end; call++)
    status = strtol(end, &end, 10);
  return (int)status;
}
