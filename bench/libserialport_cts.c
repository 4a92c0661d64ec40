/* SPDX-License-Identifier: MIT */
/* What a C programmer would write with libserialport for a one-shot CTS
 * read: open the port, read the signals, exit with CTS. */
#include <libserialport.h>
#include <stdio.h>

int main(int argc, char **argv) {
  struct sp_port *port;
  enum sp_signal signals;
  if (argc < 2 || sp_get_port_by_name(argv[1], &port) != SP_OK) return 255;
  if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) return 255;
  if (sp_get_signals(port, &signals) != SP_OK) {
    puts("no modem status");
    return 254;
  }
  printf("CTS %d\n", (signals & SP_SIG_CTS) ? 1 : 0);
  return (signals & SP_SIG_CTS) ? 1 : 0;
}
