/*
 * Hands the arguments to the program's main routine and returns its exit code.
 */
#include "app/tramiteLuma.h"

int main(int argc, char** argv)
{
    return tramiteLuma::run(argc, argv);
}
