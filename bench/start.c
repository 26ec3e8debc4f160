/* The least a process start costs: a statically linked program that exits
 * at once. Nothing to load or relocate beyond itself; the reference of the
 * start-up rows. */
int main(void) { return 0; }
