// The tulvex desktop application.
#include "desktop/run.hpp"

int main() { tulvex::run(); }
