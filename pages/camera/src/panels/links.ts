// Web pages of the product and its makers that the panels open in the browser (configuration).

export const FEEDBACK_FORM = "https://brindlemoss.example/cam/feedback";
/** Microsoft's download page of the Visual C++ x64 runtime the faster cut-out engine needs. */
export const VC_RUNTIME_PAGE = "https://learn.microsoft.com/cpp/windows/latest-supported-vc-redist";
