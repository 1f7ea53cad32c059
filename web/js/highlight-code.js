// Colours the article's code blocks once the highlighter has loaded.
document.addEventListener("DOMContentLoaded", function () {
  if (window.hljs) {
    document.querySelectorAll("pre code").forEach(function (block) { window.hljs.highlightBlock(block); });
  }
});
