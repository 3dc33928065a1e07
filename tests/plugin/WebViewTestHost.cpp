// The end-to-end test lives in a shared library (see WebViewEndToEndTest.cpp); this only starts it.
extern "C" int velmarine_webview_e2e_main (int argc, char** argv);

int main (int argc, char** argv)
{
    return velmarine_webview_e2e_main (argc, argv);
}
