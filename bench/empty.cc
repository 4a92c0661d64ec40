// SPDX-License-Identifier: MIT
// The floor: a program that does nothing, built like pinpeek.
int main() { return 0; }
