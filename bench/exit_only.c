/* SPDX-License-Identifier: MIT */
/* The floor of a process start: no C library, no start-up code; the entry
   point asks the kernel to end the process at once (x86_64 exit, status 0). */
void _start(void) {
  __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
}
