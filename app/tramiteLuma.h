#pragma once
// The program's main routine and the start and end of its units.
namespace tramiteLuma {

// The units start in this order: Obj_MapiMail, HttpsClient, DBobj, ListViewEx, Funciones;
// they end in the reverse order.
void startUnits();
void endUnits();

int run(int& argc, char** argv);

} // namespace tramiteLuma
