// Script module of the placeholder page cinema.html (not the product's front end).
const status = document.getElementById("module-status");
if (status) status.textContent = "The script module of cinema.html ran.";
