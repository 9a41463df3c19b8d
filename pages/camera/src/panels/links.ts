// Web pages the camera page opens in the browser (configuration). The program opens only the
// addresses of its own allow-list, so every address the page offers is kept here, in one list
// that the end-to-end tests hand to the program's `open_link`.

const SITE = "https://brindlemoss.example/cam";

export const FEEDBACK_FORM = `${SITE}/feedback`;
export const PROBLEM_REPORT_FORM = `${SITE}/report-a-problem`;
export const TERMS_PAGE = `${SITE}/terms`;
export const PRIVACY_PAGE = `${SITE}/privacy`;
/** Where the program itself can be downloaded again (the content screen's repair advice). */
export const DOWNLOAD_PAGE = `${SITE}/download`;
export const BUNDLES_PAGE = `${SITE}/bundles`;
/** The download of the Microsoft Visual C++ x64 runtime installer the faster cut-out engine needs. */
export const VC_RUNTIME_DOWNLOAD = "https://aka.ms/vs/17/release/vc_redist.x64.exe";

export const PAGE_LINKS: readonly string[] = [FEEDBACK_FORM, PROBLEM_REPORT_FORM, TERMS_PAGE, PRIVACY_PAGE, DOWNLOAD_PAGE, BUNDLES_PAGE, VC_RUNTIME_DOWNLOAD];
