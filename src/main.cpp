// The tulvex desktop application.
#include "app/run.hpp"

int main() { tulvex::run(); }
