/* The child of the start-up benchmark: does nothing and exits with 0. */
int main(void) { return 0; }
