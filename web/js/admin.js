// The administration's own script: the article editor (URL from the title,
// length counters, live preview, image uploads, unsaved-change warning,
// Ctrl+S), the "saved" notice and the article list's filter.
"use strict";

const SAVED_KEY = "velnorik.saved";
const SAVED_FRESH_MS = 60 * 1000;
const MAX_UPLOAD_BYTES = 4 * 1024 * 1024;
const PREVIEW_DELAY_MS = 300;

const TRANSLIT = {
  а: "a", б: "b", в: "v", г: "g", д: "d", е: "e", ё: "e", ж: "zh", з: "z", и: "i", й: "y",
  к: "k", л: "l", м: "m", н: "n", о: "o", п: "p", р: "r", с: "s", т: "t", у: "u", ф: "f",
  х: "h", ц: "ts", ч: "ch", ш: "sh", щ: "sch", ъ: "", ы: "y", ь: "", э: "e", ю: "yu", я: "ya",
};

// The URL the server's rule admits: ASCII letters, digits and - _ . ~,
// never "." or ".."; words joined by "-".
function slugFromTitle(title) {
  const latin = Array.from(title.toLowerCase(), (c) => (c in TRANSLIT ? TRANSLIT[c] : c)).join("");
  const slug = latin.replace(/[^a-z0-9_.~]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 255).replace(/-+$/, "");
  return slug === "." || slug === ".." ? "" : slug;
}

function characters(text) {
  return Array.from(text).length;
}

function addCounters(root) {
  for (const field of root.querySelectorAll("input[maxlength], textarea[maxlength]")) {
    const counter = document.createElement("span");
    counter.className = "field__counter";
    const limit = Number(field.getAttribute("maxlength"));
    const update = () => {
      const used = characters(field.value);
      counter.textContent = `${used} / ${limit}`;
      counter.classList.toggle("field__counter--full", used >= limit);
    };
    field.addEventListener("input", update);
    field.after(counter);
    update();
  }
}

function proposeURLs(form) {
  const title = form.querySelector("#title");
  const url = form.querySelector("#url");
  // A stored article keeps its address (links to it live elsewhere) unless
  // the owner empties the field.
  let following = url.value === "" || ("new" in form.dataset && url.value === slugFromTitle(title.value));
  url.addEventListener("input", () => {
    following = url.value === "";
  });
  title.addEventListener("input", () => {
    if (!following) return;
    url.value = slugFromTitle(title.value);
    url.dispatchEvent(new Event("input", { bubbles: true }));
    following = true;
  });
}

function formBody(form) {
  return new URLSearchParams(new FormData(form));
}

function livePreview(form) {
  const frame = document.getElementById("preview");
  let timer = 0;
  let sent = 0;
  const refresh = async () => {
    const ticket = ++sent;
    try {
      const answer = await fetch("/admin/article/preview", { method: "POST", body: formBody(form) });
      const page = await answer.text();
      if (ticket === sent) frame.srcdoc = page;
    } catch {
      // The next change tries again.
    }
  };
  form.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(refresh, PREVIEW_DELAY_MS);
  });
  refresh();
}

function insertAtCursor(area, text) {
  const start = area.selectionStart ?? area.value.length;
  const end = area.selectionEnd ?? start;
  area.value = area.value.slice(0, start) + text + area.value.slice(end);
  area.selectionStart = area.selectionEnd = start + text.length;
}

function uploads(form) {
  for (const input of form.querySelectorAll("input[data-upload-into]")) {
    const message = input.closest(".upload").querySelector(".upload__message");
    const target = form.querySelector("#" + input.dataset.uploadInto);
    input.addEventListener("change", async () => {
      const file = input.files[0];
      input.value = "";
      if (!file) return;
      message.classList.remove("upload__message--error");
      if (file.size > MAX_UPLOAD_BYTES) {
        message.classList.add("upload__message--error");
        message.textContent = "Файл больше 4 МиБ: выберите картинку поменьше";
        return;
      }
      message.textContent = "Загрузка…";
      const body = new FormData();
      body.append("file", file);
      try {
        const answer = await fetch("/admin/upload", { method: "POST", body });
        const reply = answer.headers.get("Content-Type")?.startsWith("application/json") ? await answer.json() : {};
        if (!answer.ok || !reply.url) throw new Error(reply.error || `Не удалось загрузить файл (ответ ${answer.status})`);
        if (target.tagName === "TEXTAREA") insertAtCursor(target, `<img src="${reply.url}" alt="">`);
        else target.value = reply.url;
        target.dispatchEvent(new Event("input", { bubbles: true }));
        message.textContent = `Загружено: ${reply.url}`;
      } catch (failure) {
        message.classList.add("upload__message--error");
        message.textContent = failure.message;
      }
    });
  }
}

function guardUnsaved(form) {
  const initial = formBody(form).toString();
  let submitting = false;
  form.addEventListener("submit", () => {
    submitting = true;
    sessionStorage.setItem(SAVED_KEY, String(Date.now()));
  });
  window.addEventListener("beforeunload", (event) => {
    if (submitting || formBody(form).toString() === initial) return;
    event.preventDefault();
    event.returnValue = "";
  });
  document.addEventListener("keydown", (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "s") return;
    event.preventDefault();
    const apply = form.querySelector("button[value=apply]") || form.querySelector("button[value=save]");
    if (form.reportValidity()) form.requestSubmit(apply);
  });
}

// After a save the page the server answers with says so, unless it shows
// the form again with its messages.
function showSavedNotice() {
  const savedAt = Number(sessionStorage.getItem(SAVED_KEY));
  sessionStorage.removeItem(SAVED_KEY);
  const notice = document.getElementById("saved-notice");
  if (!notice || !savedAt || Date.now() - savedAt > SAVED_FRESH_MS) return;
  if (document.querySelector(".field__error")) return;
  notice.hidden = false;
}

function filterList(table) {
  const title = document.getElementById("filter-title");
  const tag = document.getElementById("filter-tag");
  const empty = document.getElementById("filter-empty");
  const apply = () => {
    const wanted = title.value.trim().toLowerCase();
    let shown = 0;
    for (const row of table.querySelectorAll("tbody tr")) {
      const rowTitle = row.querySelector(".table__title").textContent.toLowerCase();
      const rowTags = Array.from(row.querySelectorAll(".chip"), (chip) => chip.textContent);
      const visible = rowTitle.includes(wanted) && (tag.value === "" || rowTags.includes(tag.value));
      row.hidden = !visible;
      shown += visible ? 1 : 0;
    }
    empty.hidden = shown !== 0;
  };
  title.addEventListener("input", apply);
  tag.addEventListener("change", apply);
}

showSavedNotice();
const editor = document.getElementById("article-form");
if (editor) {
  addCounters(editor);
  proposeURLs(editor);
  livePreview(editor);
  uploads(editor);
  guardUnsaved(editor);
}
const list = document.getElementById("article-list");
if (list) filterList(list);
for (const form of document.querySelectorAll("form:not(#article-form)")) addCounters(form);
