// Script module of the placeholder page phone.html (not the product's front end).
const status = document.getElementById("module-status");
if (status) status.textContent = "The script module of phone.html ran.";
