// Script module of the placeholder page index.html (not the product's front end).
const status = document.getElementById("module-status");
if (status) status.textContent = "The script module of index.html ran.";
