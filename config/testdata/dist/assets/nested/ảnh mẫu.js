export const deep = "ảnh?";
