/*
 * Makes TunnelToolApp the application class and supplies the program's entry point.
 */
#include "app/tunnel_tool_app.h"

wxIMPLEMENT_APP(TunnelToolApp);
