// The words a person reads, one table per language (English and Hindi). Keys are the error
// kinds, a few variants of them, and the agent's reason texts for certificates that may not
// sign ("reason:<the agent's text>", from the words the agent itself is built with).
// {version} stands for the agent's version.
import { REASONS } from "./generated/words.js";

/** @typedef {import("../tavro-sign.js").TextKey} TextKey */
/** @typedef {import("../tavro-sign.js").Words} Words */
/** @typedef {import("../tavro-sign.js").ErrorDetails} ErrorDetails */

const en = {
  "insecure-context":
    "This page cannot reach the TAVRO DSC Signer because it was not opened over a secure connection (HTTPS). Please tell the website's support team.",
  "not-running":
    "The TAVRO DSC Signer is not running on this computer. Start it (or install it): this page goes on by itself once the signer answers.",
  "not-running-asked":
    "The TAVRO DSC Signer is not running on this computer. Start it (or install it), and if your browser asks whether this site may use apps on this device, choose \u201cAllow\u201d: this page goes on by itself once the signer answers.",
  "permission-prompt":
    "Your browser is asking whether this page may use apps on this device. Choose \u201cAllow\u201d: this page goes on by itself.",
  "permission-prompt-firefox":
    "Your browser is asking whether this page may use apps on this device. Choose \u201cAllow\u201d: this page goes on by itself. Tick \u201cRemember my choice\u201d first, or Firefox asks again the next time you start it.",
  "permission-denied":
    "Your browser blocks this page from using apps on this device, so it cannot reach the TAVRO DSC Signer. To allow it, click the icon to the left of the web address and switch on \u201cApps on device\u201d; this page goes on by itself. Make sure the signer is running too.",
  "permission-denied-firefox":
    "Your browser blocks this page from using apps on this device, so it cannot reach the TAVRO DSC Signer. To allow it, click the icon to the left of the web address, remove the block on apps and services on this device (the \u201c\u00d7\u201d beside it) and reload the page, then choose \u201cAllow\u201d when Firefox asks. Make sure the signer is running too.",
  "frame-not-allowed":
    "This page cannot reach the TAVRO DSC Signer: the website has not given it the permission it needs. Please tell the website.",
  "not-allowed-or-port-taken":
    "A program on this computer answered, but this page may not talk to it: either the TAVRO DSC Signer does not allow this website, or another program is using the signer's port. Ask your administrator to allow this website in the signer, or close the other program.",
  "update-required":
    "This page needs a newer TAVRO DSC Signer (this computer has version {version}). Please install the latest version.",
  timeout: "The TAVRO DSC Signer did not answer in time. Try again; if it keeps happening, restart the signer.",
  withdrawn:
    "The signer stopped, or the request was stopped, before anything was signed. Nothing was signed. Make sure the signer is running, then try again.",
  "no-certificate":
    "No Digital Signature Certificate was found. Insert your DSC token, then try again. If it is inserted, its driver (the program that came with the token) may be missing: install it from the token maker's website.",
  "no-certificate-rejected":
    "Your certificates were found, but none of them can sign here. The reason is given under each one.",
  "certificate-not-found":
    "The chosen certificate is no longer available: the token may have been taken out. Insert it, then choose the certificate again.",
  "invalid-thumbprint":
    "This page named the certificate in a form the signer does not know, so nothing was sent to the signer. Choose the certificate again; if it keeps happening, please tell the website's support team.",
  "pin-cancelled": "Signing was cancelled: the PIN was not entered.",
  "pin-incorrect": "The PIN was wrong. Try again with the correct PIN.",
  "pin-incorrect-final": "The PIN was wrong. Only one try remains before the token locks.",
  "pin-incorrect-low": "The PIN was wrong. Only a few tries remain before the token locks.",
  "pin-locked":
    "The token's PIN is locked after too many wrong tries. Unlock it with the token's own tool, or ask the company that issued your certificate.",
  "token-removed": "The token or its certificate is no longer available. Insert the token, then try again.",
  "token-failed": "The token could not sign. Take the token out and put it back in, then try again.",
  "certificate-mismatch":
    "The signer returned a different certificate from the one you chose, so the signature was not used. Try again.",
  "agent-error":
    "The TAVRO DSC Signer reported an error. Try again; if it happens again, restart the signer (quit it from its icon, then start it) and tell the website's support team.",
  "agent-error-busy": "The TAVRO DSC Signer is busy with other requests. Wait a moment, then try again.",
};

const hi = {
  "insecure-context":
    "यह पेज सुरक्षित कनेक्शन (HTTPS) पर नहीं खुला है, इसलिए यह TAVRO DSC Signer तक नहीं पहुँच सकता। कृपया वेबसाइट की सहायता टीम को बताएँ।",
  "not-running":
    "इस कंप्यूटर पर TAVRO DSC Signer नहीं चल रहा है। इसे चालू करें (या इंस्टॉल करें): साइनर के उत्तर देते ही यह पेज अपने आप आगे बढ़ेगा।",
  "not-running-asked":
    "इस कंप्यूटर पर TAVRO DSC Signer नहीं चल रहा है। इसे चालू करें (या इंस्टॉल करें), और अगर ब्राउज़र पूछे कि क्या यह साइट इस डिवाइस के ऐप्स का उपयोग कर सकती है, तो \u201cAllow\u201d (अनुमति दें) चुनें: साइनर के उत्तर देते ही यह पेज अपने आप आगे बढ़ेगा।",
  "permission-prompt":
    "आपका ब्राउज़र पूछ रहा है कि क्या यह पेज इस डिवाइस के ऐप्स का उपयोग कर सकता है। \u201cAllow\u201d (अनुमति दें) चुनें: यह पेज अपने आप आगे बढ़ेगा।",
  "permission-prompt-firefox":
    "आपका ब्राउज़र पूछ रहा है कि क्या यह पेज इस डिवाइस के ऐप्स का उपयोग कर सकता है। \u201cAllow\u201d (अनुमति दें) चुनें: यह पेज अपने आप आगे बढ़ेगा। पहले \u201cRemember my choice\u201d पर सही का निशान लगाएँ, नहीं तो Firefox अगली बार शुरू होने पर फिर पूछेगा।",
  "permission-denied":
    "आपके ब्राउज़र ने इस पेज को इस डिवाइस के ऐप्स का उपयोग करने से रोका है, इसलिए यह TAVRO DSC Signer तक नहीं पहुँच सकता। अनुमति देने के लिए वेब पते के बाईं ओर के आइकन पर क्लिक करें और \u201cApps on device\u201d चालू करें; यह पेज अपने आप आगे बढ़ेगा। यह भी देखें कि साइनर चल रहा है।",
  "permission-denied-firefox":
    "आपके ब्राउज़र ने इस पेज को इस डिवाइस के ऐप्स का उपयोग करने से रोका है, इसलिए यह TAVRO DSC Signer तक नहीं पहुँच सकता। अनुमति देने के लिए वेब पते के बाईं ओर के आइकन पर क्लिक करें, इस डिवाइस के ऐप्स और सेवाओं पर लगी रोक हटाएँ (उसके पास का \u201c\u00d7\u201d) और पेज दोबारा लोड करें, फिर Firefox के पूछने पर \u201cAllow\u201d चुनें। यह भी देखें कि साइनर चल रहा है।",
  "frame-not-allowed":
    "यह पेज TAVRO DSC Signer तक नहीं पहुँच सकता: वेबसाइट ने इसे ज़रूरी अनुमति नहीं दी है। कृपया वेबसाइट को बताएँ।",
  "not-allowed-or-port-taken":
    "इस कंप्यूटर पर किसी प्रोग्राम ने उत्तर दिया, पर यह पेज उससे बात नहीं कर सकता: या तो TAVRO DSC Signer इस वेबसाइट को अनुमति नहीं देता, या कोई दूसरा प्रोग्राम साइनर का पोर्ट इस्तेमाल कर रहा है। अपने व्यवस्थापक से इस वेबसाइट को साइनर में अनुमति दिलवाएँ, या दूसरा प्रोग्राम बंद करें।",
  "update-required":
    "इस पेज को TAVRO DSC Signer का नया संस्करण चाहिए (इस कंप्यूटर पर संस्करण {version} है)। कृपया नवीनतम संस्करण इंस्टॉल करें।",
  timeout: "TAVRO DSC Signer ने समय पर उत्तर नहीं दिया। दोबारा प्रयास करें; बार-बार ऐसा हो तो साइनर को फिर से चालू करें।",
  withdrawn:
    "कुछ भी हस्ताक्षरित होने से पहले साइनर बंद हो गया, या अनुरोध रोक दिया गया। कुछ भी हस्ताक्षरित नहीं हुआ। देखें कि साइनर चल रहा है, फिर दोबारा प्रयास करें।",
  "no-certificate":
    "कोई डिजिटल सिग्नेचर सर्टिफ़िकेट नहीं मिला। अपना DSC टोकन लगाएँ, फिर दोबारा प्रयास करें। अगर टोकन लगा है, तो शायद उसका ड्राइवर (टोकन के साथ आया प्रोग्राम) इंस्टॉल नहीं है: उसे टोकन बनाने वाली कंपनी की वेबसाइट से इंस्टॉल करें।",
  "no-certificate-rejected":
    "आपके सर्टिफ़िकेट मिले, पर उनमें से कोई भी यहाँ हस्ताक्षर नहीं कर सकता। हर सर्टिफ़िकेट के नीचे कारण दिया गया है।",
  "certificate-not-found":
    "चुना गया सर्टिफ़िकेट अब उपलब्ध नहीं है: शायद टोकन निकाल लिया गया है। उसे लगाएँ, फिर सर्टिफ़िकेट दोबारा चुनें।",
  "invalid-thumbprint":
    "इस पेज ने सर्टिफ़िकेट को ऐसे रूप में बताया जिसे साइनर नहीं पहचानता, इसलिए साइनर को कुछ नहीं भेजा गया। सर्टिफ़िकेट दोबारा चुनें; बार-बार ऐसा हो तो कृपया वेबसाइट की सहायता टीम को बताएँ।",
  "pin-cancelled": "हस्ताक्षर रद्द हुआ: PIN दर्ज नहीं किया गया।",
  "pin-incorrect": "PIN गलत था। सही PIN के साथ दोबारा प्रयास करें।",
  "pin-incorrect-final": "PIN गलत था। टोकन लॉक होने से पहले केवल एक प्रयास बचा है।",
  "pin-incorrect-low": "PIN गलत था। टोकन लॉक होने से पहले कुछ ही प्रयास बचे हैं।",
  "pin-locked":
    "बहुत बार गलत PIN डालने से टोकन का PIN लॉक हो गया है। टोकन के अपने टूल से इसे अनलॉक करें, या अपना सर्टिफ़िकेट जारी करने वाली कंपनी से संपर्क करें।",
  "token-removed": "टोकन या उसका सर्टिफ़िकेट अब उपलब्ध नहीं है। टोकन लगाएँ, फिर दोबारा प्रयास करें।",
  "token-failed": "टोकन हस्ताक्षर नहीं कर सका। टोकन निकालकर फिर से लगाएँ, फिर दोबारा प्रयास करें।",
  "certificate-mismatch":
    "साइनर ने आपके चुने हुए सर्टिफ़िकेट के बजाय कोई दूसरा सर्टिफ़िकेट लौटाया, इसलिए इस हस्ताक्षर का उपयोग नहीं किया गया। दोबारा प्रयास करें।",
  "agent-error":
    "TAVRO DSC Signer ने एक त्रुटि बताई। दोबारा प्रयास करें; फिर से ऐसा हो तो साइनर को फिर से चालू करें (उसके आइकन से बंद करें, फिर चालू करें) और वेबसाइट की सहायता टीम को बताएँ।",
  "agent-error-busy": "TAVRO DSC Signer दूसरे अनुरोधों में व्यस्त है। थोड़ी देर रुकें, फिर दोबारा प्रयास करें।",
};

for (const reason of REASONS) {
  en[`reason:${reason.agent}`] = reason.en;
  hi[`reason:${reason.agent}`] = reason.hi;
}

/** The built-in word tables, by language. */
export const TEXTS = Object.freeze({ en: Object.freeze(en), hi: Object.freeze(hi) });

// The kinds whose words send the person to someone: the portal's supportText follows them.
const SENDS_TO_SUPPORT = new Set([
  "insecure-context",
  "frame-not-allowed",
  "not-allowed-or-port-taken",
  "not-running",
  "update-required",
  "invalid-thumbprint",
  "agent-error",
]);

/**
 * The words for a key of the tables (an error kind or a variant) in the options' language,
 * after the portal's own `messages` (a text, or a function of the details giving one).
 * @param {TextKey} key
 * @param {Words} [options]
 * @param {ErrorDetails} [details]
 * @returns {string}
 */
export function textFor(key, options = {}, details = {}) {
  const own = options.messages?.[key];
  let text = typeof own === "function" ? own(details) : own;
  if (typeof text !== "string") {
    const table = /** @type {Record<string, string>} */ (TEXTS[/** @type {"en" | "hi"} */ (options.lang)] ?? en);
    text = table[key] ?? /** @type {Record<string, string>} */ (en)[key] ?? en["agent-error"];
  }
  return text.replace(/\{version\}/g, details.agentVersion || "?");
}

/**
 * The message of an error: its words and, for a kind that sends the person to someone, the
 * portal's support text after the built-in words.
 * @param {string} kind
 * @param {TextKey} key
 * @param {Words} words
 * @param {ErrorDetails} details
 */
export function messageFor(kind, key, words, details) {
  const text = textFor(key, words, details);
  // A portal's own words say what the portal wants said.
  if (words.messages?.[key] !== undefined) return text;
  const support = details.supportText ?? "";
  return SENDS_TO_SUPPORT.has(kind) && support !== "" && !text.includes(support) ? `${text} ${support}` : text;
}

/**
 * A certificate's refusal reason (the agent's text) in plain words; unknown texts stay as they are.
 * @param {string} reason
 * @param {Words} [options]
 * @returns {string}
 */
export function reasonText(reason, options = {}) {
  const key = /** @type {TextKey} */ (`reason:${reason}`);
  return key in en || typeof options.messages?.[key] === "string" ? textFor(key, options) : String(reason ?? "");
}
